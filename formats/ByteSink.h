// SPDX-License-Identifier: Apache-2.0
#pragma once
// An output made piece by piece, so that nothing large has to be held whole: the producer hands
// each piece, in order, to the sink. Plain C++.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

using ByteSink = std::function<void(std::span<const uint8_t>)>;

inline std::span<const uint8_t> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
