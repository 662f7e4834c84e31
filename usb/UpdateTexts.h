// SPDX-License-Identifier: Apache-2.0
#pragma once
// The update's status texts, shared by the dialog and tarvel-cli so both say the same.

#include "formats/Catalogue.h"

#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr char kSuccessOpeningDevice[] = N_("Success opening device!");
inline constexpr char kPleaseWait[] = N_(" please wait for transfering ......  ");
inline constexpr char kTransmissionComplete[] = N_(" Data transmission completion !");
inline constexpr char kErrorWriting[] = N_("error writing");
inline constexpr char kCloseDeviceSuccess[] = N_("Close Device Success! ");
inline constexpr char kCloseDeviceFailed[] = N_(" Close Device Failed!");
inline constexpr char kEmptyFileStatus[] = N_("The file is empty: nothing was sent.");

// An empty update would make a header announcing no blocks: it is refused before anything is sent.
std::string EmptyFileText(const std::string& shownName);

// An update that a stop signal ended after `completedTransfers` transfers (the header first).
std::string StoppedUpdateText(int signal, uint64_t completedTransfers, uint32_t blockCount);

inline std::string FileSizeText(uint32_t length)
{
    return Format(Tr("file size  is %d Kbyte !\r"), static_cast<int>(length >> 10));
}

inline std::string BlockCountText(uint32_t count)
{
    return Format(Tr("transfer block number is %d blocks! \r"), static_cast<int>(count));
}

// Unsigned: a file of 2 GiB or more must not be reported as a negative length.
inline std::string TotalText(uint32_t length) { return Format(Tr(" total number is %u"), length); }
