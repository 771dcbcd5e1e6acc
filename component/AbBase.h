// The root of the archive components: a framework component that tells its release.
#pragma once

#include <string>

#include "platform/Component.h"

// The release text every archive component reports.
inline constexpr const char* AbVersionS = "1.0";

class TAbBaseComponent : public TComponent {
public:
    explicit TAbBaseComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    std::string Version() const;
    // Read-only in effect: the release belongs to the code, not to a stored form.
    void SetVersion(const std::string& Value);
};
