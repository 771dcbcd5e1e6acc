// Removing files on a thread of its own.
//
// Freeing the blocks of a replaced file is most of what replacing it costs (on ext4 a removal
// or a rename over a file waits for its blocks to be freed). An extraction that replaces many
// files hands the old ones, kept under a scratch name, to a remover, whose thread frees them
// while the next items are decoded. It defers only between Start and Finish, which an
// extraction of many items brackets itself with; Finish waits until every handed file is gone,
// and the destructor finishes too, so no removal outlives its owner or its extraction.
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

    // From now on until Finish, removals are left to the remover's thread, unless this
    // machine has one processor only (another thread would only take turns with this one).
    void Start();
    // Whether a removal handed now would run beside the caller.
    bool Deferring() const { return FDeferring; }
    // Removes the file: soon, on the remover's thread (started on first use), while deferring;
    // otherwise at once.
    void RemoveLater(const std::string& Name);
    // Ends deferring and returns once every file handed so far has been removed (or its
    // removal failed: the name then stays, which loses nothing but the space).
    void Finish();

private:
    void Run();

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::string> FQueue;
    bool FClosing = false;
    bool FDeferring = false;
    std::thread FWorker;
};
