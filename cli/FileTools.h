// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tools that need no splicer: a frame to a BMP or to the viewer's PNG, a BMP to packed pixels,
// an FPGA .rbf to a firmware image. Bytes in, bytes out, through the same core as the window.

#include "cli/Arguments.h"
#include "cli/Printer.h"

// tarvel-cli's exit status after each tool.
int FrameToBmpCommand(const Arguments& arguments, const Printer& printer);
int ViewFrameCommand(const Arguments& arguments, const Printer& printer);
int ConvertBmpCommand(const Arguments& arguments, const Printer& printer);
int PrepareFirmwareCommand(const Arguments& arguments, const Printer& printer);
