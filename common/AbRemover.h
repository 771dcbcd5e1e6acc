// Removing files on a thread of its own.
//
// Freeing the blocks of a replaced file is most of what replacing it costs (on ext4 a removal
// or a rename over a file waits for its blocks to be freed). An extraction that replaces many
// files hands the old ones, kept under a scratch name, to a remover, whose thread frees them
// while the next items are decoded. Finish waits until every handed file is gone; the
// destructor finishes too, so no removal outlives its owner.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class TAbFileRemover {
public:
    TAbFileRemover() = default;
    ~TAbFileRemover();
    TAbFileRemover(const TAbFileRemover&) = delete;
    TAbFileRemover& operator=(const TAbFileRemover&) = delete;

    // Removes the file soon, on the remover's thread (started on first use); on a machine of
    // one processor at once, since another thread would only take turns with this one.
    void RemoveLater(const std::string& Name);
    // Returns once every file handed so far has been removed (or its removal failed: the name
    // then stays, which loses nothing but the space).
    void Finish();

private:
    void Run();

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::string> FQueue;
    bool FClosing = false;
    std::thread FWorker;
};
