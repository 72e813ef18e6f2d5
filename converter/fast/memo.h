// What the walk's searches have learned about each marker: a stretch of start
// positions where it occurs nowhere, and what lies at the stretch's end (an
// occurrence, nothing up to the end of the file, or not known). A search from
// inside the stretch is answered at once; one from below it only looks at the
// bytes up to the stretch. So each byte is looked at about once per marker,
// however many records lack an element.
//
// Invariant: every stretch is true of the view as it is now. Each change of
// the view keeps it true: a change below a stretch shifts it, a change above
// it leaves it, and a change that touches it is searched again where its
// bytes (and the marker's length before them) now lie.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fast/view.h"

namespace quelmix {

class MarkerMemo {
public:
    // Whether nothing is known yet: changes then need no upkeep.
    bool empty() const { return known_.empty(); }
    // The start of the first occurrence of pattern at or after `from`, or -1
    // (also when the view cannot be read: view.failed() tells).
    Offset find(View& view, Offset from, std::string_view pattern);
    // The view's bytes [s, s + old_len) have just become the new ones (the
    // bytes it now holds there: read from here, not through the view, which
    // would rebuild the whole content to hand out a piece).
    void changed(View& view, Offset s, std::int64_t old_len, std::span<const std::byte> now) {
        update(view, s, old_len, static_cast<std::int64_t>(now.size()), &now);
    }
    // The same where the new bytes are not at hand: where a stretch needs
    // them, they are read through the view.
    void changed(View& view, Offset s, std::int64_t old_len, std::int64_t new_len) {
        if (!known_.empty()) update(view, s, old_len, new_len, nullptr);
    }

private:
    static constexpr Offset infinite = std::numeric_limits<Offset>::max();
    enum class Beyond { occurrence, none, unknown };
    struct Known {
        std::string pattern;
        Offset lo = 0, hi = 0;  // no occurrence starts in [lo, hi); hi is infinite with Beyond::none
        Beyond beyond = Beyond::unknown;
    };
    static Offset scan(View& view, Offset from, Offset limit, std::string_view pattern);
    // The same, with the view's bytes from `at` on known to be `known`.
    static Offset scan(View& view, Offset from, Offset limit, std::string_view pattern, Offset at,
                       std::span<const std::byte> known);

    void update(View& view, Offset s, std::int64_t old_len, std::int64_t new_len, const std::span<const std::byte>* now);

    std::vector<Known> known_;
};

}  // namespace quelmix
