// The questions qunzip puts on a terminal: whether to replace an existing file, and an
// encrypted item's password.
#include "platform/Console.h"
#include "platform/Platform.h"
#include "tools/qunzip_session.h"
#include "tools/qunzip_text.h"

namespace {

std::string Lower(std::string Text) {
    for (char& C : Text)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Text;
}

}  // namespace

void TQunzipSession::OnOverwrite(std::string& Name, bool& Confirm) {
    switch (FOptions.Overwrite) {
        case TOverwritePolicy::Always: Confirm = true; return;
        case TOverwritePolicy::Never:
            Confirm = false;
            FCurrent.Kept = true;
            return;
        case TOverwritePolicy::Ask: break;
    }
    if (FReplaceAll) {
        Confirm = true;
        return;
    }
    if (FReplaceNone) {
        Confirm = false;
        FCurrent.Kept = true;
        return;
    }
    if (FStopAsking || !plat::IsConsole(plat::TConsoleStream::Input)) {
        Confirm = false;
        FCurrent.NotReplaced = true;
        return;
    }
    for (;;) {
        std::string Answer;
        if (!FConsole.Ask("replace " + plat::ConsolePath(Name) + "? [y]es, [n]o, [A]ll, [N]one: ", Answer)) {
            // The input ended: nothing more can be asked, and nothing is replaced unasked.
            FStopAsking = true;
            FReplaceNone = true;
            Confirm = false;
            FCurrent.Kept = true;
            return;
        }
        const std::string A = Lower(Answer);
        if (Answer == "N" || A == "none") {
            FReplaceNone = true;
            Confirm = false;
            FCurrent.Kept = true;
            return;
        }
        if (A == "a" || A == "all") {
            FReplaceAll = true;
            Confirm = true;
            return;
        }
        if (A == "y" || A == "yes") {
            Confirm = true;
            return;
        }
        if (A == "n" || A == "no") {
            Confirm = false;
            FCurrent.Kept = true;
            return;
        }
    }
}

void TQunzipSession::OnNeedPassword(std::string& NewPassword) {
    if (FStopAsking || !plat::IsConsole(plat::TConsoleStream::Input)) return;
    // The decryptor makes PasswordRetries tries and asks after each failed one, the last one
    // included; an answer given then would never be tried, so that question is not put.
    if (FCurrent.PasswordAsks + 1 >= FKit.PasswordRetries()) return;
    ++FCurrent.PasswordAsks;
    const std::string Name = FCurrent.Item != nullptr ? Printable(FCurrent.Item->GetFileName()) : std::string();
    // The decryptor asks after a password failed; the very first question of a run without
    // -P is only the lack of one.
    if (FPasswordTried) FConsole.Err("[" + FOptions.Archive + "] " + Name + ": the password is wrong; type it again");
    std::string Answer;
    if (!FConsole.AskSecret("[" + FOptions.Archive + "] " + Name + " password: ", Answer)) {
        FStopAsking = true;
        return;
    }
    FPasswordTried = true;
    NewPassword = Answer;
    // Through the component's property the archive gets it too, so the next encrypted item
    // starts with the password that worked here.
    FKit.SetPassword(Answer);
}
