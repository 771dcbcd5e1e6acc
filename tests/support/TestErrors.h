// What an action raised, as text a test can compare in one line.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace abtest {

// The text of the E that Action raised; "no exception" when it raised nothing, and the text of
// any other exception behind "other exception: ", so that a wrong class never passes.
template <typename E>
std::string MessageOf(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const E& Raised) {
        return Raised.what();
    } catch (const std::exception& Other) {
        return std::string("other exception: ") + Other.what();
    }
    return "no exception";
}

}  // namespace abtest
