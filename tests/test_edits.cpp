// The fast pass's edit list against a plain sorted vector: random runs of
// edits replaced, inserted and spilled, with blocks of two to five edits and
// two of them in memory, so that every block path (split, emptied, read back
// from the scratch file) runs. After each change every offset is located in
// both, and the whole list is compared.
#include <gtest/gtest.h>

#include <random>

#include "fast/edits.h"
#include "helpers.h"

using namespace testing_support;
using quelmix::Edit;
using quelmix::EditList;
using quelmix::Offset;

namespace {

struct Model {
    std::vector<Edit> edits;  // lowest first

    // The lowest edit whose current end lies after p, and the shift below it.
    std::pair<std::size_t, std::int64_t> locate(Offset p) const {
        std::int64_t shift = 0;
        for (std::size_t i = 0; i < edits.size(); ++i) {
            if (edits[i].orig_off + shift + edits[i].cur_len > p) return {i, shift};
            shift += edits[i].delta();
        }
        return {edits.size(), shift};
    }
};

TEST(EditList, AgreesWithASortedVector) {
    ScratchDir dir;
    quelmix::run = quelmix::RunState{};
    quelmix::run.nm2 = dir / "in.xml";  // the scratch file goes beside it
    std::mt19937 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        const Offset length = 2000;
        EditList list(2 + rng() % 4, 2);
        Model model;
        std::uint64_t id = 1;
        for (int op = 0; op < 150; ++op) {
            const std::int64_t total = model.locate(INT64_MAX).second;
            const Offset vlen = length + total;
            // A current range [a, b), converted into a new length: the edits it
            // meets are replaced by one, as an element's change does.
            const Offset a = static_cast<Offset>(rng() % static_cast<std::uint64_t>(vlen - 1));
            const Offset b = std::min<Offset>(vlen, a + 1 + static_cast<Offset>(rng() % 40));
            auto [i, shift] = model.locate(a);
            std::size_t j = i;
            Offset orig_start = a - shift, orig_end = 0;
            std::int64_t s = shift;
            while (j < model.edits.size() && model.edits[j].orig_off + s < b) {
                const Edit& e = model.edits[j];
                if (j == i) orig_start = std::min(orig_start, e.orig_off);
                orig_end = e.orig_end() + std::max<Offset>(0, b - (e.orig_off + s + e.cur_len));
                s += e.delta();
                ++j;
            }
            if (j == i) orig_end = b - shift;
            Edit e;
            e.orig_off = orig_start;
            e.orig_len = orig_end - orig_start;
            e.cur_len = 1 + static_cast<std::int64_t>(rng() % 64);  // longer, shorter or the same
            e.id = id++;
            ASSERT_TRUE(list.replace(list.locate(a), j - i, e)) << trial << " " << op;
            model.edits.erase(model.edits.begin() + static_cast<std::ptrdiff_t>(i),
                              model.edits.begin() + static_cast<std::ptrdiff_t>(j));
            model.edits.insert(model.edits.begin() + static_cast<std::ptrdiff_t>(i), e);

            ASSERT_EQ(list.total_delta(), model.locate(INT64_MAX).second);
            for (Offset p = 0; p < length + list.total_delta(); p += 1 + static_cast<Offset>(rng() % 7)) {
                auto [k, sh] = model.locate(p);
                EditList::Pos q = list.locate(p);
                ASSERT_EQ(q.at_end(), k == model.edits.size()) << trial << " " << op << " p=" << p;
                ASSERT_EQ(q.shift, sh) << trial << " " << op << " p=" << p;
                if (!q.at_end()) {
                    ASSERT_EQ(list.get(q)->id, model.edits[k].id) << trial << " " << op << " p=" << p;
                }
            }
            std::size_t n = 0;
            ASSERT_TRUE(list.for_each([&](const Edit& x) {
                EXPECT_EQ(x.id, model.edits[n].id);
                EXPECT_EQ(x.orig_off, model.edits[n].orig_off);
                ++n;
                return true;
            }));
            ASSERT_EQ(n, model.edits.size());
        }
    }
}

}  // namespace
