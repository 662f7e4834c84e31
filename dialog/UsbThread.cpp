// SPDX-License-Identifier: Apache-2.0
#include "dialog/UsbThread.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <csignal>
#include <pthread.h>

UsbThread::UsbThread()
{
    // Stop signals are for the window's thread, whose event loop listens for them; here they would
    // only cut a libusb wait short.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, signal);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    m_thread = std::thread(&UsbThread::Serve, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

UsbThread::~UsbThread()
{
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void UsbThread::Serve()
{
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_ending || !m_work.empty(); });
            if (m_work.empty())
                return;
            next = std::move(m_work.front());
            m_work.pop_front();
        }
        next();
    }
}

void UsbThread::Run(const std::function<void()>& work, const std::function<void()>& finished)
{
    QEventLoop loop;
    QObject here;  // on the calling thread: the end is told there
    bool ended = false;
    {
        const std::lock_guard lock(m_mutex);
        m_work.push_back([&] {
            work();
            QMetaObject::invokeMethod(
                &here,
                [&] {
                    ended = true;
                    if (finished)
                        finished();
                    loop.quit();
                },
                Qt::QueuedConnection);
        });
    }
    m_wake.notify_one();
    while (!ended)
        loop.exec();
}
