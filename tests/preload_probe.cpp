// SPDX-License-Identifier: Apache-2.0
// A program linked to the real libusb that sends one update stream: run with the simulated
// splicer preloaded, it shows what the shipped binaries do under LD_PRELOAD.

#include "usb/UpdateStream.h"
#include "usb/UsbLink.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<DeviceSession> device = OpenSplicer();
    if (!device)
        return 1;
    device->Configure();
    device->Claim();
    const bool sent = SendUpdateStream(device->Handle(), static_cast<uint8_t>(std::atoi(argv[1])), data).done();
    return device->Close() == 0 && sent ? 0 : 1;
}
