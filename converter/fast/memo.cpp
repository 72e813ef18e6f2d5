// The marker memo's searches and its upkeep after each change of the view.
#include "fast/memo.h"

#include <algorithm>

namespace quelmix {

Offset MarkerMemo::scan(View& view, Offset from, Offset limit, std::string_view pattern) {
    return find_first([&view](Offset p) { return view.at(p); }, from, limit, view.length(), pattern);
}

Offset MarkerMemo::scan(View& view, Offset from, Offset limit, std::string_view pattern, Offset at,
                        std::span<const std::byte> known) {
    const Offset known_end = at + static_cast<Offset>(known.size());
    auto span_at = [&](Offset p) {
        if (p >= at && p < known_end) return known.subspan(static_cast<std::size_t>(p - at));
        ByteSpan s = view.at(p);
        // A piece of the view from below `at` ends there, at the latest.
        if (p < at && s.size() > static_cast<std::size_t>(at - p)) s = s.first(static_cast<std::size_t>(at - p));
        return s;
    };
    return find_first(span_at, from, limit, view.length(), pattern);
}

Offset MarkerMemo::find(View& view, Offset from, std::string_view pattern) {
    auto k = std::find_if(known_.begin(), known_.end(), [&](const Known& x) { return x.pattern == pattern; });
    if (k == known_.end()) {
        known_.push_back(Known{std::string(pattern), 0, 0, Beyond::unknown});
        k = known_.end() - 1;
        k->lo = k->hi = infinite - 1;  // nothing known yet: any search starts below
        k->beyond = Beyond::unknown;
        Offset r = scan(view, from, infinite, pattern);
        if (view.failed()) return -1;
        k->lo = from;
        k->hi = r >= 0 ? r : infinite;
        k->beyond = r >= 0 ? Beyond::occurrence : Beyond::none;
        return r;
    }
    if (from > k->hi) {  // beyond what is known: start afresh from here
        Offset r = scan(view, from, infinite, pattern);
        if (view.failed()) return -1;
        *k = Known{k->pattern, from, r >= 0 ? r : infinite, r >= 0 ? Beyond::occurrence : Beyond::none};
        return r;
    }
    if (from < k->lo) {  // below it: only the bytes up to it are new
        Offset r = scan(view, from, k->lo, pattern);
        if (view.failed()) return -1;
        if (r >= 0) {
            *k = Known{k->pattern, from, r, Beyond::occurrence};
            return r;
        }
        k->lo = from;
    }
    switch (k->beyond) {
        case Beyond::occurrence:
            return k->hi;
        case Beyond::none:
            return -1;
        case Beyond::unknown:
            break;
    }
    Offset r = scan(view, k->hi, infinite, pattern);
    if (view.failed()) return -1;
    k->hi = r >= 0 ? r : infinite;
    k->beyond = r >= 0 ? Beyond::occurrence : Beyond::none;
    return r;
}

void MarkerMemo::update(View& view, Offset s, std::int64_t old_len, std::int64_t new_len,
                        const std::span<const std::byte>* now) {
    const std::int64_t d = new_len - old_len;
    for (Known& k : known_) {
        const auto len = static_cast<Offset>(k.pattern.size());
        const Offset a = s - len + 1;  // the starts whose bytes meet [s, s + old_len)
        const Offset b = s + old_len;
        if (b <= k.lo) {  // all below the stretch: it moves
            k.lo += d;
            if (k.hi != infinite) k.hi += d;
            continue;
        }
        if (k.hi != infinite && a > k.hi) continue;  // all above it
        // The change meets the stretch. A start inside the old bytes has no
        // place any more: the stretch then begins at the change, whose new
        // bytes are searched in full.
        k.lo = std::min(k.lo, s);
        const Offset from = std::max(k.lo, a);
        const Offset r = now != nullptr ? scan(view, from, s + new_len, k.pattern, s, *now)
                                        : scan(view, from, s + new_len, k.pattern);
        if (r >= 0) {
            k.hi = r;
            k.beyond = Beyond::occurrence;
        } else if (k.beyond == Beyond::none) {
            // Nothing from lo to the end, still.
        } else if (k.hi >= b) {
            k.hi += d;  // what lay at hi is untouched
        } else {
            k.hi = s + new_len;  // the occurrence at hi was inside the change
            k.beyond = Beyond::unknown;
        }
    }
}

}  // namespace quelmix
