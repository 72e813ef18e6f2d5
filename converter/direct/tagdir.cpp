// The tag directory: one scan over the input, before any edit, listing each
// record ("<TEXT>", then "<Tag>", a name and "</Tag>" within the next 8191
// bytes) with the offset of its name. Nothing else of the XML is looked at.
#include <cinttypes>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytes/tagscan.h"
#include "direct/direct.h"
#include "state/report.h"
#include "support/micro.h"

namespace quelmix {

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

    scan_records([&](Offset from, std::string_view pattern) { return run_upto(fd, from, pattern); },
                 [&](Offset at, std::string_view& name) {
                     // The name's window read into buf1; a failed read reads nothing.
                     std::int64_t n = platform::read_at(fd, at, std::span(run.buf1.data(), name_window));
                     std::int64_t len = name_length(std::span(run.buf1.data(), static_cast<std::size_t>(std::max<std::int64_t>(n, 0))));
                     if (len < 0) return false;
                     name = std::string_view(reinterpret_cast<const char*>(run.buf1.data()), static_cast<std::size_t>(len));
                     return true;
                 },
                 [&](std::string_view name, Offset p) {
                     auto it = seen.find(name);
                     int equal = it == seen.end() ? 0 : it->second;
                     dir.append(micro::xstrcpy(name), p);
                     log_duplicates(dir.last->name, static_cast<std::uint64_t>(equal));
                     // Keys point at names held by the directory, which never move.
                     if (it != seen.end())
                         ++it->second;
                     else
                         seen.emplace(dir.last->name, 1);
                 },
                 [](Offset p) { log_missing_end(p); });
}

void log_duplicate_names(const TagDir& dir) {
    struct Name {
        const TagRec* first;
        const TagRec* second = nullptr;
        std::uint64_t records = 1;
    };
    std::vector<Name> names;  // in the order of their first records
    std::unordered_map<std::string_view, std::size_t> index;
    std::uint64_t walked = 0;
    for (const TagRec* rec = dir.first; rec != nullptr; rec = rec->next) {
        if ((++walked & 4095) == 0 && !checkpoint()) return;
        auto [it, added] = index.try_emplace(rec->name, names.size());
        if (added) {
            names.push_back(Name{rec});
            continue;
        }
        Name& n = names[it->second];
        if (n.records++ == 1) n.second = rec;
    }
    for (const Name& n : names)
        if (n.records > 1) log_duplicate_name(n.first->name, n.records, n.first->offset, n.second->offset);
}

}  // namespace quelmix
