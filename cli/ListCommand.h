// SPDX-License-Identifier: Apache-2.0
#pragma once
// `list [--json]`: every splicer on the buses, by bus and device number, whether it can be used,
// and which one a plain update opens.

#include "cli/Printer.h"
#include "formats/Catalogue.h"

// tarvel-cli's exit status: 0 when at least one splicer can be used, 1 otherwise.
int ListCommand(bool json, const Printer& printer);

// What a bench command says when the buses hold no splicer at all.
inline constexpr char kNoSplicerFound[] = N_("no splicer found: check the cable and `lsusb`");
