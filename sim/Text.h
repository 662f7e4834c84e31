// SPDX-License-Identifier: Apache-2.0
#pragma once
// The text helpers both attachments of the splicer write their records with.

#include <cstdint>
#include <span>
#include <string>

namespace sim {

// Lower-case hexadecimal, two digits a byte, nothing between.
std::string Hex(std::span<const uint8_t> bytes);

// printf into a string of whatever length the result needs.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
