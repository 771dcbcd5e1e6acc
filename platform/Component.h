// The component base of the window framework: an owner that frees what it owns, a name, the
// state flags a component checks (loading from a stored form, being designed), and the two
// notifications components rely on — "the stored properties are loaded" and "a component
// you may refer to is going away".
//
// Portable on purpose: the zip component derives from it and is tested on both targets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum TOperation { opInsert, opRemove };

class TComponent;

// The plain event of the framework: only the sender.
using TNotifyEvent = std::function<void(TComponent& Sender)>;

// Component state flags (a small set, as bits).
enum TComponentStateFlag : uint32_t {
    csLoading = 1u << 0,    // stored properties are being read
    csDesigning = 1u << 1,  // placed in a designer, not running
    csDestroying = 1u << 2,
};

class TComponent {
public:
    explicit TComponent(TComponent* AOwner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }

    int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
    TComponent* Components(int32_t Index) const { return FComponents.at(Index); }
    TComponent* FindComponent(const std::string& AName) const;

    uint32_t ComponentState() const { return FComponentState; }
    bool IsDesigning() const { return (FComponentState & csDesigning) != 0; }
    bool IsLoading() const { return (FComponentState & csLoading) != 0; }
    // Marks this component and everything it owns as placed in a designer.
    void SetDesigning(bool Value);

    // Moving a component between owners. The owner tells itself and every component it owns
    // (opInsert / opRemove) so that references between siblings can be dropped in time.
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

    // Asks to be told (opRemove) when AComponent goes away although it has another owner.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    // Form loading: BeginLoading sets csLoading here and in owned components; EndLoading
    // clears it and calls Loaded on each, owned components first.
    void BeginLoading();
    void EndLoading();

    // Called on every owned component, then on this one, when AComponent is inserted into or
    // removed from this component's ownership, and on components that asked through
    // FreeNotification when AComponent is destroyed.
    virtual void Notification(TComponent* AComponent, TOperation Operation);

protected:
    // After the stored properties have been read.
    virtual void Loaded();

private:
    void NotifyOwnedAndSelf(TComponent* AComponent, TOperation Operation);

    TComponent* FOwner = nullptr;
    std::string FName;
    std::vector<TComponent*> FComponents;    // owned, freed last-first by the destructor
    std::vector<TComponent*> FFreeNotifies;  // components to tell when this one goes
    uint32_t FComponentState = 0;
};
