// Re-points a view into one text at the same place in a copy of that text, as a class that
// holds a string and views into it does when it is copied.
#pragma once

#include <cstdint>
#include <string>

namespace zem {

// `view` must lie inside `oldText`; the result covers the same offsets of `newText`. A view that
// does not lie inside `oldText`, or whose offsets do not fit `newText`, gives an empty view.
// View is any type with data(), size() and a (pointer, size) constructor (std::string_view,
// boost::string_view, array_view).
template <typename View>
View remap(const View& view, const std::string& oldText, const std::string& newText) {
    auto begin = reinterpret_cast<uintptr_t>(oldText.data());
    auto at = reinterpret_cast<uintptr_t>(view.data());
    if (view.data() == nullptr || at < begin || at > begin + oldText.size() ||
        view.size() > begin + oldText.size() - at) {
        return View();
    }
    size_t offset = at - begin;
    if (offset + view.size() > newText.size()) return View();
    return View(newText.data() + offset, view.size());
}

}  // namespace zem
