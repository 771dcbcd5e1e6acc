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
#include "platform/Platform.h"
#include "tools/qunzip_console.h"
#include "tools/qunzip_options.h"
#include "tools/qunzip_session.h"
#include "tools/qunzip_text.h"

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
        std::cout << VersionText();
        return QunzipExit::Ok;
    }

    plat::KeepFreedMemoryForReuse();
    // The decoders keep their tables on the heap; 2 MB is what a Windows build gives its main
    // thread, on which the same decoders run.
    plat::SetThreadStackSize(2 * 1024 * 1024);
    TQunzipConsole Console(!Options.Quiet);
    // Ended by a signal or Ctrl-C, qunzip stops the item under way, and its scratch files (the
    // spooled archive, an item's file being written, a replaced file kept aside) go with the
    // session before it ends as the request would have ended it.
    plat::CatchTerminationRequests();
    int Status = QunzipExit::Fatal;
    try {
        TQunzipSession Session(Options, Console);
        Status = Session.Run();
    } catch (const TQunzipFatal& E) {
        Console.Finish();
        if (plat::TerminationRequested() == 0) std::cerr << "qunzip: " << E.what() << '\n';
    } catch (const std::exception& E) {
        // Anything else the engine raised outside an item: the archive could not be read.
        Console.Finish();
        if (plat::TerminationRequested() == 0) std::cerr << "qunzip: " << Options.Archive << ": " << E.what() << '\n';
    }
    if (const int Request = plat::TerminationRequested()) {
        Console.Finish();
        plat::EndAsRequested(Request);
    }
    return Status;
}
