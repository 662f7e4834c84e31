// SPDX-License-Identifier: Apache-2.0
#pragma once
// The window's one thread for libusb: a splicer may take minutes to answer one transfer, and the
// window must repaint, move and answer the bus meanwhile. libusb 0.1 keeps global state (the bus
// list, the usb_strerror text), so every call of the window goes to this one thread, in order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class UsbThread {
public:
    UsbThread();
    ~UsbThread();
    UsbThread(const UsbThread&) = delete;
    UsbThread& operator=(const UsbThread&) = delete;

    // Runs `work` on the USB thread, after what was handed to it before. The calling thread's event
    // loop runs until `work` has returned; `finished` then runs on the calling thread first, also
    // when that happens inside a modal loop opened meanwhile.
    void Run(const std::function<void()>& work, const std::function<void()>& finished = {});

    // Run for work with a result.
    template <typename Work> auto Call(Work work) -> decltype(work())
    {
        std::optional<decltype(work())> result;
        Run([&] { result.emplace(work()); });
        return std::move(*result);
    }

private:
    void Serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_ending = false;
    std::thread m_thread;
};
