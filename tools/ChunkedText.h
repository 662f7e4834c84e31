#pragma once

// Large texts (C array texts of megabytes) are handed on in pieces from one
// reused buffer, so the text never has to be held whole and no fresh memory
// is touched per piece. Plain C++.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

// Receives a text piece by piece, in order: pieces of at most 64 KiB.
using TextSink = std::function<void(std::string_view)>;

class ChunkedTextWriter {
public:
    static constexpr size_t kPieceSize = 64 * 1024;

    explicit ChunkedTextWriter(const TextSink& sink)
        : sink_(sink)
        , buffer_(std::make_unique_for_overwrite<char[]>(kPieceSize))
    {
    }

    void Put(std::string_view text)
    {
        while (!text.empty()) {
            if (used_ == kPieceSize) {
                Flush();
            }
            const size_t n = std::min(text.size(), kPieceSize - used_);
            std::memcpy(buffer_.get() + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
        }
    }
    // At least `bytes` (<= kPieceSize) free bytes, to be followed by Commit.
    char* Room(size_t bytes)
    {
        if (kPieceSize - used_ < bytes) {
            Flush();
        }
        return buffer_.get() + used_;
    }
    void Commit(const char* end) { used_ = static_cast<size_t>(end - buffer_.get()); }
    void Flush()
    {
        if (used_ != 0) {
            sink_(std::string_view(buffer_.get(), used_));
            used_ = 0;
        }
    }

private:
    const TextSink& sink_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
};
