/*
 * Checks failover arguments in two layers: a scan for forbidden characters over however many
 * arguments there are, and a stricter check that runs this scan first and then tests the shape
 * required at each position. Both return error text, with empty text meaning acceptable, and stop
 * at the first argument that fails. The shape tests refuse empty text, which is how a missing
 * argument gets reported.
 */
#include "framework/cli/failover_arguments.h"

#include <cstring>

namespace zem::Korvel {

namespace {

constexpr size_t kMaxWordLength = 64;

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsSwitchId(const std::string& text) {
    if (text.empty() || text.size() > kMaxWordLength) return false;
    // Stays false for text made only of blanks and dashes, so "- -" is refused although each of
    // its characters is permitted.
    bool digit = false;
    for (char c : text) {
        if (IsHex(c)) {
            digit = true;
        } else if (c != ' ' && c != '-') {
            return false;
        }
    }
    return digit;
}

bool IsUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Groups of 8-4-4-4-12 digits put the dashes at indexes 8, 13, 18 and 23, 36 characters in
        // all.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
    }
    return true;
}

bool IsReason(const std::string& text) {
    if (text.empty() || text.size() > kMaxWordLength) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ' ' || c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string FailoverArgumentError(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        // strpbrk needs a real string, so a null entry is scanned as empty text and passes here.
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        const char* bad = strpbrk(arg, kFailoverForbiddenChars);
        if (bad != nullptr) {
            return "simulate-snic-failover: argument " + std::to_string(i) + " contains '" +
                   std::string(1, *bad) + "', which is not allowed";
        }
    }
    return std::string();
}

std::string SimulateFailoverArgumentError(int argc, const char* const argv[]) {
    std::string error = FailoverArgumentError(argc, argv);
    if (!error.empty()) return error;
    // Runs to at least 4: with argc 3 and two good arguments, argument 3 is tested as empty text
    // and reported as not a SmartNIC uuid. With argc 6, argument 5 is reported as not expected
    // once the first four pass.
    for (int i = 1; i < argc || i <= 4; ++i) {
        const std::string arg = i < argc && argv[i] != nullptr ? argv[i] : "";
        const char* shape = nullptr;
        if (i == 1 && !IsSwitchId(arg)) shape = "a switch id";
        if ((i == 2 || i == 3) && !IsUuid(arg)) shape = "a SmartNIC uuid";
        if (i == 4 && !IsReason(arg)) shape = "a reason (letters, digits, blanks, '_', '.', '-')";
        if (i > 4) shape = "expected";
        if (shape != nullptr) {
            return "simulate-snic-failover: argument " + std::to_string(i) + " is not " + shape +
                   "; usage: simulate-snic-failover " + kFailoverUsage;
        }
    }
    return std::string();
}

}  // namespace zem::Korvel
