// qunzip: lists, tests and extracts zip archives with the engine of this system, through its
// zip component, from the command line.
//
// The work is in TQunzipSession (qunzip_session.cpp); this file reads the command line, runs
// the session and turns its outcome into the exit status:
//   0 all good, 1 at least one item failed (or was not replaced) or a mask matched no item,
//   2 the archive could not be opened or read, or the target folder cannot be used, 3 bad usage.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "component/AbBase.h"
#include "platform/Console.h"
#include "tools/qunzip_console.h"
#include "tools/qunzip_options.h"
#include "tools/qunzip_session.h"

int main(int argc, char** argv) {
    const plat::TConsoleSession ConsoleSession;
    std::vector<std::string> Args = plat::ProgramArguments(argc, argv);
    TQunzipOptions Options;
    try {
        Options = ParseQunzipArguments(Args);
    } catch (const TUsageError& E) {
        std::cerr << "qunzip: " << E.what() << " (" << QunzipUsageHint << ")\n";
        return QunzipExit::Usage;
    }
    if (Options.Command == TQunzipCommand::Help) {
        std::cout << QunzipHelpText();
        return QunzipExit::Ok;
    }
    if (Options.Command == TQunzipCommand::Version) {
        std::cout << "qunzip " << AbVersionS << '\n';
        return QunzipExit::Ok;
    }

    plat::KeepFreedMemoryForReuse();
    // The decoders keep their tables on the heap; 2 MB is what a Windows build gives its main
    // thread, on which the same decoders run.
    plat::SetThreadStackSize(2 * 1024 * 1024);
    TQunzipConsole Console(!Options.Quiet);
    try {
        TQunzipSession Session(Options, Console);
        return Session.Run();
    } catch (const TQunzipFatal& E) {
        Console.Finish();
        std::cerr << "qunzip: " << E.what() << '\n';
        return QunzipExit::Fatal;
    } catch (const std::exception& E) {
        // Anything else the engine raised outside an item: the archive could not be read.
        Console.Finish();
        std::cerr << "qunzip: " << Options.Archive << ": " << E.what() << '\n';
        return QunzipExit::Fatal;
    }
}
