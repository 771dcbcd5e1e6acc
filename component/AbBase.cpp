#include "component/AbBase.h"

std::string TAbBaseComponent::Version() const { return AbVersionS; }

void TAbBaseComponent::SetVersion(const std::string& /*Value*/) {
    // Deliberately ignored: a form that stored another release must not change what runs.
}
