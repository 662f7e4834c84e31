// SPDX-License-Identifier: Apache-2.0
#pragma once
// update --all reads FILE once and hands each child the very bytes it checked, in a memory file
// sealed against any change: no child opens FILE, so a pipe, a FIFO or a file changed meanwhile
// reaches every splicer as the parent read it.

#include "files/Descriptor.h"

#include <cstdint>
#include <span>
#include <string>

// The parent's side: a sealed memory file holding `bytes`, closed on exec; an invalid descriptor
// with `reason` set when it cannot be made.
Descriptor SealedCopy(std::span<const uint8_t> bytes, std::string& reason);

// A child's side: the bytes of the sealed memory file at the descriptor that `fdText` names,
// mapped read-only.
class SealedView {
public:
    explicit SealedView(const std::string& fdText);
    ~SealedView();
    SealedView(const SealedView&) = delete;
    SealedView& operator=(const SealedView&) = delete;

    std::span<const uint8_t> Bytes() const { return {m_bytes, m_size}; }
    // Empty when Bytes() can be used.
    const std::string& Error() const { return m_error; }

private:
    const uint8_t* m_bytes = nullptr;
    size_t m_size = 0;
    std::string m_error;
};
