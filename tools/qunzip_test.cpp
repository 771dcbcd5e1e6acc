// t: every selected item decoded and checked, none written.
#include <vector>

#include "common/AbExcept.h"
#include "platform/Platform.h"
#include "tools/qunzip_session.h"

int TQunzipSession::Test() {
    // Only the selected items are handed to the test (below), so each one offered is begun.
    FKit.OnConfirmProcessItem = [this](TComponent&, TAbArchiveItem& Item, TAbProcessType, bool& Confirm) {
        Confirm = plat::TerminationRequested() == 0;
        if (Confirm) BeginItem(Item);
    };
    FKit.OnProcessItemFailure = [this](TComponent&, TAbArchiveItem& Item, TAbProcessType, TAbErrorClass ErrorClass,
                                       int32_t ErrorCode) { OnFailure(Item, ErrorClass, ErrorCode, false); };
    FKit.OnNeedPassword = [this](TComponent&, std::string& NewPassword) { OnNeedPassword(NewPassword); };

    UseThreadsAsked();
    // Only the selected items are named, so that no thread decodes one that is not tested.
    // An item without a name could not be extracted, whatever its data: it fails here too.
    FailNamelessItems();
    std::vector<int32_t> Selected;
    for (int32_t I = 0; I < ItemCount(); ++I)
        if (IsSelected(*FKit.ItemAt(I)) && !FKit.ItemAt(I)->GetFileName().empty()) Selected.push_back(I);
    FConsole.SetArchiveBytes(SelectedBytes(false));
    try {
        FKit.TestItems(Selected, [this](int32_t) { EndItem("tested"); });
    } catch (const Exception& E) {
        throw TQunzipFatal(FOptions.Archive + ": " + E.Message());
    }
    FConsole.Finish();
    if (!FOptions.Quiet) {
        if (FFailed == 0)
            FConsole.Out("No errors detected in " + FOptions.Archive + " (" + std::to_string(FProcessed) +
                         (FProcessed == 1 ? " item tested)" : " items tested)"));
        else
            FConsole.Out(FOptions.Archive + ": " + std::to_string(FFailed) + " of " + std::to_string(FProcessed) +
                         (FProcessed == 1 ? " item" : " items") + " failed the test");
    }
    return ExitStatus();
}
