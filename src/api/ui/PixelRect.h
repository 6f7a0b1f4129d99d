#pragma once
// Rectangle arithmetic of the canvas, in pixels: an empty rectangle is any
// whose right edge is not right of its left or bottom not below its top.

#include <algorithm>

#include "api/win/win.h"

namespace tessel {

inline bool IsEmptyRect(const RECT& r) {
    return r.Left >= r.Right || r.Top >= r.Bottom;
}

inline RECT IntersectRect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
           std::min(a.Bottom, b.Bottom)};
    if (IsEmptyRect(r)) {
        return {};
    }
    return r;
}

// The smallest rectangle holding both; an empty one adds nothing.
inline RECT UniteRect(const RECT& a, const RECT& b) {
    if (IsEmptyRect(a)) {
        return b;
    }
    if (IsEmptyRect(b)) {
        return a;
    }
    return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
            std::max(a.Bottom, b.Bottom)};
}

inline bool SameRect(const RECT& a, const RECT& b) {
    return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
}

} // namespace tessel
