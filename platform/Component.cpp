#include "platform/Component.h"

#include <algorithm>

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner != nullptr) {
        AOwner->InsertComponent(this);
        if (AOwner->IsDesigning()) FComponentState |= csDesigning;
    }
}

TComponent::~TComponent() {
    FComponentState |= csDestroying;
    // Tell those who asked, then leave their lists, so no one keeps a dangling reference.
    while (!FFreeNotifies.empty()) {
        TComponent* Other = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        Other->RemoveFreeNotification(this);
        Other->Notification(this, opRemove);
    }
    // Owned components go last-first; each one's destructor takes it out of our list.
    while (!FComponents.empty()) delete FComponents.back();
    if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
    for (TComponent* C : FComponents)
        if (C->FName == AName) return C;
    return nullptr;
}

void TComponent::SetDesigning(bool Value) {
    if (Value)
        FComponentState |= csDesigning;
    else
        FComponentState &= ~static_cast<uint32_t>(csDesigning);
    for (TComponent* C : FComponents) C->SetDesigning(Value);
}

void TComponent::InsertComponent(TComponent* AComponent) {
    if (AComponent->FOwner != nullptr) AComponent->FOwner->RemoveComponent(AComponent);
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
    NotifyOwnedAndSelf(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    auto It = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (It == FComponents.end()) return;
    // Tell everyone while the component is still whole, then let it go.
    NotifyOwnedAndSelf(AComponent, opRemove);
    FComponents.erase(std::find(FComponents.begin(), FComponents.end(), AComponent));
    AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (AComponent == nullptr || AComponent == this) return;
    // Both sides keep the other, so whichever goes first unhooks itself.
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
}

void TComponent::BeginLoading() {
    FComponentState |= csLoading;
    for (TComponent* C : FComponents) C->BeginLoading();
}

void TComponent::EndLoading() {
    for (TComponent* C : FComponents) C->EndLoading();
    FComponentState &= ~static_cast<uint32_t>(csLoading);
    Loaded();
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*Operation*/) {}

void TComponent::Loaded() {}

void TComponent::NotifyOwnedAndSelf(TComponent* AComponent, TOperation Operation) {
    // A copy: a handler may free components of ours.
    std::vector<TComponent*> Owned = FComponents;
    for (TComponent* C : Owned)
        if (C != AComponent) C->Notification(AComponent, Operation);
    Notification(AComponent, Operation);
}
