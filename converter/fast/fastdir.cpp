// The directory scan over the original, and its duplicate-name warnings.
//
// Why sorting gives the direct pass's warnings: a record warns once for
// every earlier record of the same name. Sorted by (hash, record number),
// the records of one name come together in file order, so the k-th of them
// has k earlier equals. Unequal names with equal hashes are told apart by comparing
// the names themselves.
#include "fast/fastdir.h"

#include <chrono>
#include <cstring>
#include <random>

#include "bytes/tagscan.h"
#include "fast/extsort.h"
#include "state/report.h"

namespace quelmix {

namespace {

struct HashItem {
    std::uint64_t hash = 0;
    std::uint64_t index = 0;  // the entry's number
    std::uint16_t len = 0;    // (a name is at most name_window bytes long)
    char head[14] = {};       // the name itself when it is this short: it need not be read again
    bool operator<(const HashItem& o) const { return hash != o.hash ? hash < o.hash : index < o.index; }
};

struct RankItem {
    std::uint64_t index = 0;
    std::uint64_t earlier = 0;  // earlier records of the same name
    bool operator<(const RankItem& o) const { return index < o.index; }
};

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

}  // namespace

bool Directory::append(const DirEntry& e) { return entries_.push(e); }

bool Directory::entry(std::uint64_t i, DirEntry& out) { return entries_.get(i, out); }

bool Directory::name(const DirEntry& e, std::string& out) {
    out.resize(e.name_len);
    return source_.read(e.offset, std::span(reinterpret_cast<std::byte*>(out.data()), out.size()));
}

bool Directory::build(MarkerScan& scan, const std::function<bool()>& scanned) {
    seed_ = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        seed_ ^= static_cast<std::uint64_t>(std::random_device{}()) << 32;
    } catch (const std::exception&) {
        // The clock alone, then.
    }
    seed_ = mix(seed_);
    scan.hash_names(seed_);
    start_phase("listing records", 0);
    // The filter: for each bucket of hashes, whether one record fell in it,
    // and whether another did.
    const unsigned bits = std::clamp(limits_.filter_bits, 1u, 30u);
    scan.list_records(bits);
    // Two bits of one word per bucket (so that a record costs one cache
    // miss): the low one for "one record", the high one for "another".
    std::vector<std::uint64_t> filter(std::size_t{1} << (bits > 5 ? bits - 5 : 0));
    auto word = [&](std::uint32_t b) -> std::uint64_t& { return filter[b >> 5]; };
    auto shift = [](std::uint32_t b) { return 2 * (b & 31); };
    std::uint64_t shared_buckets = 0;
    auto mark = [&](std::uint32_t bucket) {
        std::uint64_t& w = word(bucket);
        const std::uint64_t seen = (w >> shift(bucket)) & 3;
        if (seen == 1) ++shared_buckets;
        w |= (seen == 0 ? std::uint64_t{1} : std::uint64_t{2}) << shift(bucket);
    };
    // The buckets of the last records, not yet marked: their words are
    // fetched while the scan goes on, and marked a batch at a time.
    std::uint32_t marking[64];
    std::size_t unmarked = 0;
    auto mark_all = [&] {
        for (std::size_t k = 0; k < unmarked; ++k) mark(marking[k]);
        unmarked = 0;
    };
    // A record counted and its bucket queued for marking; true every 256
    // records, where its progress is noted.
    auto count_record = [&](std::uint32_t bucket, Offset p) {
        ++records_;
        __builtin_prefetch(&word(bucket), 1);
        marking[unmarked++] = bucket;
        if (unmarked == std::size(marking)) mark_all();
        if ((records_ & 255) != 0) return false;
        note_progress(static_cast<std::int64_t>(records_), p);
        return true;
    };
    bool ok = true;
    scan_records(
        [&](Offset from, std::string_view pattern) -> Offset {
            if (!ok) return -1;
            Offset at = scan.find(from, pattern);
            if (scan.failed()) ok = false;
            return at < 0 ? at : at + static_cast<Offset>(pattern.size());
        },
        [&](Offset at, std::string_view& name) {
            // (Its length and hash were found by the scan.)
            const std::int64_t n = scan.name().len;
            if (n < 0) return false;
            ByteSpan s = scan.bytes(at, static_cast<std::size_t>(n));
            name = std::string_view(reinterpret_cast<const char*>(s.data()), static_cast<std::size_t>(n));
            return true;
        },
        [&](std::string_view name, Offset p) {
            if (!ok) return;
            const std::uint64_t hash = scan.name().hash;
            const auto bucket = static_cast<std::uint32_t>(hash >> (64 - bits));
            NameKey key{hash, static_cast<std::uint16_t>(name.size())};
            // (The bytes after a short name are copied with it, at once.)
            if (name.size() <= sizeof key.head)
                std::memcpy(key.head, scan.bytes(p, sizeof key.head).data(), sizeof key.head);
            const bool progress = count_record(bucket, p);
            ok = append(DirEntry{p, static_cast<std::uint32_t>(name.size()), bucket}) && keys_.push(key);
            if (progress && !checkpoint()) ok = false;
        },
        [&](Offset p) {
            if (ok) ok = append(DirEntry{p, DirEntry::missing, 0}) && keys_.push(NameKey{});
        },
        [&](Offset p) {
            // The records that a helper listed after this one, at once.
            MarkerScan::Listed l;
            if (!ok || !scan.listed_after(p, l)) return p;
            for (const DirEntry& e : l.entries)
                if (!e.missing_end()) (void)count_record(e.bucket, e.offset);
            // (Block by block, entries and keys in turn, as one by one.)
            for (std::size_t at = 0; ok && at < l.entries.size();) {
                const std::size_t n = std::min(l.entries.size() - at, entries_.room());
                ok = entries_.push_all(l.entries.subspan(at, n)) && keys_.push_all(l.keys.subspan(at, n));
                at += n;
            }
            return l.next;
        });
    if (scanned && !scanned()) return false;
    if (!ok || source_.failed() || scan.failed()) return false;
    scan.release();
    mark_all();

    // The records of shared buckets, sorted by their full hash.
    RunSorter<HashItem> hashes(limits_.sort_items);
    std::string name;
    DirEntry e;
    // (In batches whose filter words are fetched first.)
    constexpr std::uint64_t batch = 32;
    DirEntry es[batch];
    for (std::uint64_t i = 0; shared_buckets > 0 && i < entries_.size(); i += batch) {
        if ((i & 4095) == 0 && !checkpoint()) return false;
        const std::uint64_t n = std::min(batch, entries_.size() - i);
        for (std::uint64_t k = 0; k < n; ++k) {
            if (!entry(i + k, es[k])) return false;
            __builtin_prefetch(&word(es[k].bucket));
        }
        for (std::uint64_t k = 0; k < n; ++k) {
            e = es[k];
            if (e.missing_end() || ((word(e.bucket) >> shift(e.bucket)) & 2) == 0) continue;
            NameKey key;
            if (!keys_.get(i + k, key)) return false;
            // (The hash of fewer bits is the full one's low bits.)
            const unsigned hb = limits_.name_hash_bits;
            HashItem h{hb >= 64 ? key.hash : key.hash & ((std::uint64_t{1} << hb) - 1), i + k, key.len};
            std::memcpy(h.head, key.head, sizeof h.head);
            if (!hashes.push(h)) return false;
        }
    }
    std::vector<std::uint64_t>().swap(filter);

    // Equal hashes in file order: the k-th record of a name has k earlier.
    // (With log_lines=summary, each such name is kept for the end instead.)
    const bool by_record = !run.log_summary_only;
    RunSorter<RankItem> ranks(limits_.sort_items);
    struct Rep {
        std::string name;
        std::uint64_t seen = 0;
        Offset first = 0, second = 0;
        std::uint64_t len = 0;
    };
    std::vector<Rep> reps;  // the distinct names of the current hash (one, but for a collision)
    HashItem first;         // the first record of the current hash: its name is read only if another follows
    bool have_first = false;
    std::uint64_t items = 0;
    // Where a record's name begins (-1 when its entry cannot be read back).
    auto offset_of = [&](const HashItem& x) { return entry(x.index, e) ? e.offset : Offset{-1}; };
    auto read_name = [&](const HashItem& x) {
        if (x.len <= sizeof x.head) {
            name.assign(x.head, x.len);
            return true;
        }
        name.resize(x.len);
        const Offset at = offset_of(x);
        return at >= 0 && source_.read(at, std::span(reinterpret_cast<std::byte*>(name.data()), name.size()));
    };
    auto keep_shared = [&] {
        for (const Rep& rep : reps)
            if (!by_record && rep.seen > 1 && !shared_.push(Shared{rep.first, rep.second, rep.seen, rep.len}))
                return false;
        return true;
    };
    ok = hashes.drain([&](const HashItem& x) {
        if (!ok) return;
        Offset at;
        if ((++items & 4095) == 0 && !checkpoint()) {
            ok = false;
            return;
        }
        if (!have_first || x.hash != first.hash) {
            if (!(ok = keep_shared())) return;
            first = x;
            have_first = true;
            reps.clear();
            return;
        }
        if (reps.empty()) {
            if (!(ok = read_name(first))) return;
            if (!(ok = (at = offset_of(first)) >= 0)) return;
            reps.push_back(Rep{name, 1, at, 0, first.len});
        }
        if (!(ok = read_name(x))) return;
        auto r = std::find_if(reps.begin(), reps.end(), [&](const Rep& rep) { return rep.name == name; });
        if (r == reps.end()) {
            if (!(ok = (at = offset_of(x)) >= 0)) return;
            reps.push_back(Rep{name, 1, at, 0, x.len});
            return;
        }
        if (r->seen == 1 && !(ok = (r->second = offset_of(x)) >= 0)) return;
        if (by_record && !ranks.push(RankItem{x.index, r->seen})) ok = false;
        ++r->seen;
    }) && ok;
    if (!ok || !keep_shared()) return false;
    std::vector<Rep>().swap(reps);

    // The messages in the order of the entries.
    std::uint64_t next = 0;
    auto messages_up_to = [&](std::uint64_t end) {
        for (; next < end; ++next) {
            if ((next & 4095) == 0 && !checkpoint()) return false;
            if (!entry(next, e)) return false;
            if (e.missing_end()) log_missing_end(e.offset);
        }
        return true;
    };
    std::uint64_t drained = 0;
    ok = ranks.drain([&](const RankItem& x) {
        if (!ok || !(ok = messages_up_to(x.index))) return;
        if ((++drained & 1023) == 0 && !(ok = checkpoint())) return;
        if (!(ok = entry(x.index, e) && this->name(e, name))) return;
        log_duplicates(name, x.earlier);
        next = x.index + 1;
    }) && ok;
    return ok && messages_up_to(entries_.size());
}

bool Directory::log_duplicate_names() {
    std::string name;
    std::uint64_t written = 0;
    bool ok = true;
    ok = shared_.drain([&](const Shared& x) {
        if (!ok || ((++written & 1023) == 0 && !(ok = checkpoint()))) return;
        name.resize(x.len);
        if (!(ok = source_.read(x.first, std::span(reinterpret_cast<std::byte*>(name.data()), name.size())))) return;
        log_duplicate_name(name, x.records, x.first, x.second);
    }) && ok;
    return ok;
}

}  // namespace quelmix
