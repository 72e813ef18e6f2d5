// The final write of the fast pass: once the walk has decided every edit, the
// converted file is produced in one forward pass over the original (the
// backup) and handed to a sink. The input's sink writes it into the input
// from its first changed byte on; the comparing sink checks a file against it
// without writing anything (the check of an interrupted earlier run).
#pragma once

#include <functional>

#include "fast/view.h"

namespace quelmix {

class Sink {
public:
    virtual ~Sink() = default;
    // The converted file's bytes [0, n) are the original's, unchanged.
    virtual bool keep(Offset n) = 0;
    // Room for its next n bytes, from `at` on (each call continues where the
    // last ended); the caller fills it and commits what it filled. Empty when
    // the sink failed.
    virtual std::span<std::byte> room(Offset at, std::size_t n) = 0;
    virtual bool commit(std::size_t n) = 0;
    // Its next n bytes are zeros (from a hole of the original).
    virtual bool zeros(Offset at, Offset n);
    // Its length; nothing follows.
    virtual bool finish(Offset length) = 0;

    bool write(Offset at, ByteSpan bytes);
    // The same, for bytes that stay valid only during the call.
    virtual bool put(Offset at, ByteSpan bytes);
};

// Produces the converted file: the original's bytes between edits and each
// edit's content. False when a read fails or the sink refuses.
bool write_output(View& view, Sink& sink);

// Where write_output puts data into the input: reserve(from, to) for each
// range of the converted file that it writes (everything from the first edit
// on but the holes that it punches), lowest first, merged. Converts nothing.
// False when reserve does, or when the edits cannot be read back.
bool plan_output(View& view, const std::function<bool(Offset, Offset)>& reserve);

// Writes into the input (run.f2) through a large buffer, then sets its length.
// Or into another file, a new one, which the converted file's unchanged start
// is copied into from the original.
class InputSink : public Sink {
public:
    // A hole of the original at least this long stays a hole (it is punched
    // rather than written).
    static constexpr Offset min_hole = Offset{1} << 16;

    InputSink() : target_(run.f2), behind_(target_) {}
    InputSink(const platform::File& target, const platform::File* original)
        : target_(target), original_(original), behind_(target_) {}
    bool keep(Offset n) override;
    std::span<std::byte> room(Offset at, std::size_t n) override;
    bool commit(std::size_t n) override;
    bool zeros(Offset at, Offset n) override;
    bool finish(Offset length) override;
    bool put(Offset at, ByteSpan bytes) override;

private:
    bool flush();
    bool send(Offset at, ByteSpan bytes);
    const platform::File& target_;
    const platform::File* original_ = nullptr;  // where the unchanged start is copied from, if anywhere
    platform::WritebackBehind behind_;          // starts the written bytes for the disk
    Bytes buf_ = Bytes(std::size_t{1} << 20);
    std::size_t used_ = 0;
    Offset at_ = 0;  // where buf_ goes
    Offset unsent_ = -1;  // start of the bytes written but not yet sent to the disk
};

// Compares a file with the converted file, byte for byte.
class CompareSink : public Sink {
public:
    CompareSink(const platform::File& candidate, Source& original) : candidate_(candidate), original_(original) {}
    bool keep(Offset n) override;
    std::span<std::byte> room(Offset at, std::size_t n) override;
    bool commit(std::size_t n) override;
    bool zeros(Offset at, Offset n) override;
    bool finish(Offset length) override;
    // Whether the file differed (rather than could not be read).
    bool differs() const { return differs_; }

private:
    bool compare(Offset at, ByteSpan bytes);
    const platform::File& candidate_;
    Source& original_;
    Bytes mine_, theirs_;
    Offset at_ = 0;
    bool differs_ = false;
};

}  // namespace quelmix
