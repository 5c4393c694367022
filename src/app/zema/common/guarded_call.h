// CallGuarded: runs a piece of work of the agent's threads and hands back the text of whatever
// it threw, so that one failing task never ends the thread that runs it. A cancellation's
// unwinding is the one thing let through: it must end the thread.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <string>

namespace zem::zema {

// Runs fn(). Nothing when it returned; the exception's text (what(), or "unknown exception"
// for a type not derived from std::exception) when it threw.
template <typename Fn>
std::optional<std::string> CallGuarded(Fn&& fn) {
    try {
        fn();
        return std::nullopt;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown exception");
    }
}

}  // namespace zem::zema
