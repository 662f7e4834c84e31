// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading the splicer's frame back: 4800 reads of one 64-byte block from the IN endpoint.

#include "formats/Catalogue.h"
#include "formats/FrameFormat.h"
#include "usb/UsbLink.h"

#include <span>
#include <string>

inline constexpr int kFrameReadTimeoutMs = 500000;

// Reads block after block into `frame` (kFrameBytes long), stopping at the first block whose
// reads all fail or when `watch.cancelled` says so; `watch` hears of each block that arrived.
TransferOutcome ReadFrame(usb_dev_handle* dev, std::span<uint8_t, kFrameBytes> frame, const TransferWatch& watch = {});

// The read-back's status and message texts, shared by the dialog and tarvel-cli.
inline constexpr char kFrameDeviceOpened[] = N_("成功打开设备!");
inline constexpr char kErrorSetConfiguration[] = N_("error usb_set_configuration !");
inline constexpr char kErrorReading[] = N_("error reading! ");
inline constexpr char kFrameCloseSuccess[] = N_("Close Success!");
inline constexpr char kFrameCloseFailed[] = N_("Close Failed!");

// A read-back that a stop signal ended: nothing of it is kept.
std::string StoppedReadText(int signal);
