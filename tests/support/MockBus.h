// SPDX-License-Identifier: Apache-2.0
#pragma once
// A bus of the test's own (a private dbus-daemon) with one of python3-dbusmock's templates on it,
// logind or notification_daemon, so that a test neither needs nor disturbs the machine's buses.
// The mock logs every call it takes. Qt-free: the programs it runs are found on PATH and the
// target defines TARVEL_SYSTEM_PYTHON3, Debian's python3, which has dbusmock.

#include "support/TempFolder.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

class MockBus {
public:
    // `templateName` on a new bus, as the system bus (logind) or a session bus (the notification
    // daemon) of the programs that are given Address(). Unavailable says why when it cannot run.
    MockBus(const std::string& templateName, const std::string& busName, bool system)
    {
        if (std::system(TARVEL_SYSTEM_PYTHON3 " -c 'import dbusmock' 2>/dev/null") != 0) {
            m_unavailable = "python3-dbusmock is not installed (apt-get install python3-dbusmock)";
            return;
        }
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            m_unavailable = "no pipe for dbus-daemon's address";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        m_daemon = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, environ, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (FILE* out = ::fdopen(pipeFds[0], "r")) {
            char line[512] = {};
            if (std::fgets(line, sizeof line, out))
                m_address = line;
            std::fclose(out);
        }
        while (!m_address.empty() && (m_address.back() == '\n' || m_address.back() == ' '))
            m_address.pop_back();
        if (m_daemon <= 0 || m_address.empty()) {
            m_unavailable = "dbus-daemon did not start";
            return;
        }
        const std::string variable = system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=";
        std::vector<std::string> environment = {variable + m_address};
        for (char** entry = environ; *entry; ++entry)
            if (!std::string_view(*entry).starts_with(variable))
                environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        m_mock = Spawn({TARVEL_SYSTEM_PYTHON3, "-m", "dbusmock", system ? "--system" : "--session", "--template",
                           templateName, "-l", LogPath()},
            envp.data(), nullptr);
        // Ready once it holds its name.
        if (m_mock <= 0
            || std::system(("gdbus wait --address '" + m_address + "' --timeout 60 " + busName).c_str()) != 0)
            m_unavailable = "python3-dbusmock's " + templateName + " did not take " + busName;
    }
    ~MockBus()
    {
        for (const pid_t pid : {m_mock, m_daemon})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
    }
    MockBus(const MockBus&) = delete;
    MockBus& operator=(const MockBus&) = delete;

    // Empty when the mock runs; else why not.
    const std::string& Unavailable() const { return m_unavailable; }
    const std::string& Address() const { return m_address; }
    // The calls the mock took, a line each: "1702912345.678 Inhibit "sleep" ...".
    std::vector<std::string> Log() const
    {
        std::ifstream in(LogPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // `method` of `object` called with `arguments` (GVariant text) by gdbus; its answer as gdbus
    // prints it, empty when the call failed.
    std::string Call(const std::string& destination, const std::string& object, const std::string& method,
        const std::string& arguments = {}) const
    {
        const std::string command = "gdbus call --address '" + m_address + "' --dest " + destination + " --object-path "
            + object + " --method " + method + " " + arguments + " 2>&1";
        std::string answer;
        if (FILE* out = ::popen(command.c_str(), "r")) {
            char piece[4096];
            for (size_t got; (got = std::fread(piece, 1, sizeof piece, out)) > 0;)
                answer.append(piece, got);
            if (::pclose(out) != 0)
                return {};
        }
        return answer;
    }

private:
    std::string LogPath() const { return (m_folder.path() / "mock.log").string(); }

    static pid_t Spawn(std::vector<std::string> argv, char* const* envp, const posix_spawn_file_actions_t* actions)
    {
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        return ::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp) == 0 ? pid : -1;
    }

    TempFolder m_folder;
    pid_t m_daemon = -1;
    pid_t m_mock = -1;
    std::string m_address;
    std::string m_unavailable;
};
