// The tag directory: one scan over the input, before any edit, listing each
// record ("<TEXT>", then "<Tag>", a name and "</Tag>" within the next 8191
// bytes) with the offset of its name. Nothing else of the XML is looked at.
#include <cinttypes>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "converter.h"
#include "support/micro.h"

namespace quelmix {

namespace {
constexpr std::string_view text1 = "<TEXT>";
constexpr std::string_view text2 = "<Tag>";
constexpr std::string_view tag_end = "</Tag>";
// The name window: 8191 bytes and the NUL put after them.
constexpr std::size_t name_window = window_size - 1;
}  // namespace

void TagDir::append(std::string name, Offset offset) {
    TagRec& rec = store.emplace_back();
    rec.name = std::move(name);
    rec.offset = offset;
    rec.prev = last;
    (last ? last->next : first) = &rec;
    last = &rec;
}

void get_dir(const platform::File& fd, TagDir& dir) {
    // How many entries carry each name, so that a new entry warns once per
    // earlier equal entry without walking the list each time.
    std::unordered_map<std::string_view, int> seen;
    for (const TagRec& rec : dir.store) ++seen[rec.name];

    Offset p = 0;
    for (;;) {
        Offset at = run_upto(fd, p, text1);
        if (at < 0) return;
        at = run_upto(fd, at, text2);
        if (at < 0) return;
        p = at;

        std::int64_t n = platform::read_at(fd, p, {run.buf1.data(), name_window});
        if (n < 0) n = 0;  // a failed read is a read of nothing
        run.buf1[static_cast<std::size_t>(n)] = std::byte{0};
        const char* bytes = reinterpret_cast<const char*>(run.buf1.data());
        std::string_view window(bytes, std::strlen(bytes));
        std::size_t end = window.find(tag_end);
        if (end == std::string_view::npos) {
            micro::wrlog("Error: </Tag> not found at %08" PRIX64 "\n", static_cast<std::uint64_t>(p));
            continue;
        }
        std::string_view name = window.substr(0, end);
        auto it = seen.find(name);
        int equal = it == seen.end() ? 0 : it->second;
        dir.append(micro::xstrcpy(name), p);
        for (int i = 0; i < equal; ++i)
            micro::wrlog("Warning: Tag '%s' already exists\n", dir.last->name.c_str());
        // Keys point at names held by the directory, which never move.
        if (it != seen.end())
            ++it->second;
        else
            seen.emplace(dir.last->name, 1);
        p += static_cast<Offset>(end);
    }
}

}  // namespace quelmix
